// Text: glyph quads in view space, tinted by their vertex colour. Engine
// matrices are row-major and go up untransposed, so vectors multiply from
// the left.
attribute vec3 a_position;
attribute vec2 a_texcoord;
attribute vec4 a_color;
uniform mat4 u_worldViewMatrix;
uniform mat4 u_projMatrix;
varying vec2 v_texcoord;
varying vec4 v_color;

void main() {
    v_texcoord = a_texcoord;
    v_color = a_color;
    gl_Position = (vec4(a_position, 1.0) * u_worldViewMatrix) * u_projMatrix;
}
