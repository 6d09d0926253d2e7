// Half size: the four source texels around each target pixel, averaged.
precision mediump float;
uniform sampler2D u_texture0;
uniform vec2 u_textureSize;
uniform vec2 u_texelSize;
varying vec2 v_texcoord;

void main() {
    vec2 h = 0.5 * u_texelSize;
    vec4 sum = texture2D(u_texture0, v_texcoord + vec2(-h.x, -h.y));
    sum += texture2D(u_texture0, v_texcoord + vec2(h.x, -h.y));
    sum += texture2D(u_texture0, v_texcoord + vec2(-h.x, h.y));
    sum += texture2D(u_texture0, v_texcoord + vec2(h.x, h.y));
    gl_FragColor = 0.25 * sum;
}
