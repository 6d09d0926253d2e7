// Debug lines, coloured per vertex.
attribute vec3 a_position;
attribute vec4 a_color;
uniform mat4 u_worldViewMatrix;
uniform mat4 u_projMatrix;
varying vec4 v_color;

void main() {
    v_color = a_color;
    gl_Position = (vec4(a_position, 1.0) * u_worldViewMatrix) * u_projMatrix;
}
