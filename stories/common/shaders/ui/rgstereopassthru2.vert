// The lens-distortion mesh: each vertex carries where it samples the eye's
// picture and a colour that fades the edge of the lens.
attribute vec3 a_position;
attribute vec2 a_texcoord;
attribute vec4 a_color;
varying vec2 v_texcoord;
varying vec4 v_color;

void main() {
    v_texcoord = a_texcoord;
    v_color = a_color;
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
}
