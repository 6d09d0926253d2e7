// A debug billboard: one point sprite of u_size pixels.
attribute vec3 a_position;
uniform mat4 u_worldViewProjMatrix;
uniform float u_size;

void main() {
    gl_PointSize = u_size;
    gl_Position = vec4(a_position, 1.0) * u_worldViewProjMatrix;
}
