// One eye through its lens: radial distortion about the lens centre, moved
// sideways by the lens offset; the aspect ratio keeps the distortion round.
precision mediump float;
uniform sampler2D u_texture0;
uniform float u_minAlpha;
uniform float u_maxAlpha;
uniform float u_aspectRatio; // material: the blit sets it, not the view
uniform float u_lensOffset;
uniform vec4 u_distortion;
varying vec2 v_texcoord;

void main() {
    vec2 centre = vec2(0.5 + 0.5 * u_lensOffset, 0.5);
    float aspect = u_aspectRatio > 0.0 ? u_aspectRatio : 1.0;
    vec2 d = (v_texcoord - centre) * vec2(1.0, 1.0 / aspect);
    float r2 = dot(d, d);
    float k = 1.0 + r2 * (u_distortion.x + r2 * (u_distortion.y + r2 * u_distortion.z));
    float scale = u_distortion.w > 0.0 ? u_distortion.w : 1.0;
    vec2 uv = centre + (d * k / scale) * vec2(1.0, aspect);
    if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0) {
        gl_FragColor = vec4(0.0, 0.0, 0.0, u_maxAlpha);
    } else {
        vec4 texel = texture2D(u_texture0, uv);
        gl_FragColor = vec4(texel.rgb, clamp(texel.a, u_minAlpha, u_maxAlpha));
    }
}
