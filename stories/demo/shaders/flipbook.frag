precision mediump float;
uniform sampler2D FlipbookTex;
varying vec2 v_texcoord;

void main() {
    gl_FragColor = vec4(texture2D(FlipbookTex, v_texcoord).rgb, 1.0);
}
