// A colour laid over the picture by its alpha.
precision mediump float;
uniform sampler2D u_texture0;
uniform vec2 u_textureSize;
uniform vec2 u_texelSize;
uniform vec4 u_overlayColor;
varying vec2 v_texcoord;

void main() {
    vec4 texel = texture2D(u_texture0, v_texcoord);
    gl_FragColor = vec4(mix(texel.rgb, u_overlayColor.rgb, u_overlayColor.a), texel.a);
}
