// The picture in its complementary colours.
precision mediump float;
uniform sampler2D u_texture0;
uniform vec2 u_textureSize;
uniform vec2 u_texelSize;
varying vec2 v_texcoord;

void main() {
    vec4 texel = texture2D(u_texture0, v_texcoord);
    gl_FragColor = vec4(1.0 - texel.rgb, texel.a);
}
