precision highp float;
uniform samplerExternalOES u_envSamplerRGB;
uniform sampler2D u_envSamplerY;
uniform sampler2D u_envSamplerUV;
uniform mat4 u_yuv2rgb;
uniform mat4 u_texcMatrix;
uniform mat4 u_tintMatrix;
varying vec3 v_ray;

const float PI = 3.14159265;

void main() {
    vec3 d = normalize(v_ray);
    float lon = atan(d.x, -d.z);
    float lat = asin(clamp(d.y, -1.0, 1.0));
    vec2 uv = vec2(lon / (2.0 * PI) + 0.5, lat / PI + 0.5);
    // The player's texture transform is a GL (column-major) matrix.
    vec2 frame = (u_texcMatrix * vec4(uv, 0.0, 1.0)).xy;
    gl_FragColor = u_tintMatrix * texture2D(u_envSamplerRGB, frame);
}
