// Debug solids, unlit: the shape's colour times the mesh's colour stream.
attribute vec3 a_position;
attribute vec4 a_color;
uniform mat4 u_worldViewProjMatrix;
varying vec4 v_color;

void main() {
    v_color = a_color;
    gl_Position = vec4(a_position, 1.0) * u_worldViewProjMatrix;
}
