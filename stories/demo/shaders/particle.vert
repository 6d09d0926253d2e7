// Camera-facing particles of one flat colour: each corner moves the particle's
// centre in view space by its signed size.
attribute vec4 a_pos;
attribute vec4 a_size;
attribute vec4 a_col;
uniform mat4 u_worldViewMatrix;
uniform mat4 u_projMatrix;
uniform vec4 u_color; // material
varying vec4 v_color;

void main() {
    vec4 view = vec4(a_pos.xyz, 1.0) * u_worldViewMatrix;
    view.xy += a_size.xy;
    // The vertex colour only takes part (its alpha is at most 1), so the colour on screen is exact.
    v_color = u_color * step(-1.0, a_col.a);
    gl_Position = view * u_projMatrix;
}
