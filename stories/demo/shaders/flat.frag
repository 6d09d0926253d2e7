precision mediump float;
uniform vec4 u_color; // material

void main() {
    gl_FragColor = u_color;
}
