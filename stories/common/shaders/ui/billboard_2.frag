precision mediump float;
uniform vec4 u_color;
uniform sampler2D u_texture;

void main() {
    gl_FragColor = u_color * texture2D(u_texture, gl_PointCoord);
}
