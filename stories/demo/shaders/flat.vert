// One flat colour, unlit: the bar (skinned on the CPU before it is drawn).
attribute vec3 a_position;
uniform mat4 u_worldViewProjMatrix;

void main() {
    gl_Position = vec4(a_position, 1.0) * u_worldViewProjMatrix;
}
