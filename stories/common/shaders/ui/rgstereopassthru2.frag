precision mediump float;
uniform sampler2D u_texture0;
uniform float u_minAlpha;
uniform float u_maxAlpha;
varying vec2 v_texcoord;
varying vec4 v_color;

void main() {
    vec4 texel = texture2D(u_texture0, v_texcoord);
    gl_FragColor = vec4(texel.rgb * v_color.rgb, clamp(texel.a * v_color.a, u_minAlpha, u_maxAlpha));
}
