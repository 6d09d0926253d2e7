precision mediump float;
uniform sampler2D u_texture0;
uniform float u_minAlpha;
uniform float u_maxAlpha;
varying vec2 v_texcoord;

void main() {
    vec4 texel = texture2D(u_texture0, v_texcoord);
    gl_FragColor = vec4(texel.rgb, clamp(texel.a, u_minAlpha, u_maxAlpha));
}
