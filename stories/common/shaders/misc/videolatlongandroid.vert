// Equirectangular video around the camera: each corner of the full-screen
// quad carries its view ray in world space. The node sets the camera
// matrices itself. Engine matrices are row-major and go up untransposed.
attribute vec3 a_position;
uniform mat4 u_viewMatrix;    // material
uniform mat4 u_invProjMatrix; // material
uniform vec4 u_projWidthHeightDepth;
varying vec3 v_ray;

void main() {
    // The near-plane point under this corner; a projection that could not be
    // inverted leaves the inverse at zero, and the near-plane extents serve.
    vec4 p = vec4(a_position.xy, -1.0, 1.0) * u_invProjMatrix;
    vec3 eye = abs(p.w) > 0.000001 ? p.xyz / p.w
                                    : vec3(a_position.xy * u_projWidthHeightDepth.xy, u_projWidthHeightDepth.z);
    // The inverse of the view's rotation.
    v_ray = (u_viewMatrix * vec4(eye, 0.0)).xyz;
    gl_Position = vec4(a_position.xy, 0.999, 1.0);
}
