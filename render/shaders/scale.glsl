// Scaler: the whole source stretched onto the whole target with bilinear filtering, sampled at
// each target pixel's centre. Built as "#version 450 core" + "#define <VS|PS>" +
// "const vec2 INV = vec2(1/width, 1/height);" + this text.

#ifdef VS
void main() {
  vec2 t = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  gl_Position = vec4(2.0 * t.x - 1.0, 1.0 - 2.0 * t.y, 0.0, 1.0);
}
#endif

#ifdef PS
layout(binding = 0) uniform sampler2D src;
layout(location = 0) out vec4 color;
void main() { color = textureLod(src, gl_FragCoord.xy * INV, 0.0); }
#endif
