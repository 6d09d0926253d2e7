// Draws over the whole latitude-longitude image: x runs over the longitude,
// y over the latitude.
attribute vec3 a_position;
varying vec2 v_position;

void main() {
    v_position = a_position.xy;
    gl_Position = vec4(a_position.xy, 0.0, 1.0);
}
