// The scene's picture multiplied by the tint.
precision mediump float;
uniform sampler2D u_texture0;
uniform vec4 u_tint; // material
varying vec2 v_texcoord;

void main() {
    gl_FragColor = texture2D(u_texture0, v_texcoord) * u_tint;
}
