// The flipbook quad: its texture as it stands, unlit.
attribute vec3 a_position;
attribute vec2 a_texcoord;
uniform mat4 u_worldViewProjMatrix;
varying vec2 v_texcoord;

void main() {
    v_texcoord = a_texcoord;
    gl_Position = vec4(a_position, 1.0) * u_worldViewProjMatrix;
}
