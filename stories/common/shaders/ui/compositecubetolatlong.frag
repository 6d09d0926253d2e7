// One cube face into the equirectangular image: the pixels whose direction
// lies in the face's cone get the face's picture with alpha 1, all others
// alpha 0, so six blended passes add up to the whole image. The face looks
// along u_faceDir with z negated (the engine names the -Z face (0, 0, 1),
// the face its camera sees without turning) and +Y up (+Z up for the +Y
// face, -Z for the -Y face), a 90-degree square view.
precision highp float;
uniform sampler2D u_cubeFace;
uniform vec3 u_faceDir;
varying vec2 v_position;

const float PI = 3.14159265;

void main() {
    float lon = v_position.x * PI;
    float lat = v_position.y * PI * 0.5;
    vec3 dir = vec3(cos(lat) * sin(lon), sin(lat), -cos(lat) * cos(lon));
    vec3 a = abs(dir);
    float dominant = max(a.x, max(a.y, a.z));
    vec3 face = vec3(u_faceDir.xy, -u_faceDir.z);
    float along = dot(dir, face);
    if (along <= 0.0 || along < dominant - 0.00001) {
        gl_FragColor = vec4(0.0);
        return;
    }
    vec3 up = abs(face.y) > 0.5 ? vec3(0.0, 0.0, face.y) : vec3(0.0, 1.0, 0.0);
    vec3 right = cross(face, up);
    vec2 uv = vec2(dot(dir, right), dot(dir, up)) / along * 0.5 + 0.5;
    gl_FragColor = vec4(texture2D(u_cubeFace, uv).rgb, 1.0);
}
