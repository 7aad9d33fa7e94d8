// NV12 converter: BT.709 limited range from the source's stored values (no linearisation).
// PSY writes luma per pixel; PSUV writes (Cb, Cr) per 2x2 block: a 1/4, 1/2, 1/4 horizontal
// filter centred on the even column, averaged over the two rows, with loads clamped to the
// converter's size. Built as "#version 450 core" + "#define <VS|PSY|PSUV>" +
// "const ivec2 SIZE = ivec2(width, height);" + this text.

#ifdef VS
void main() {
  vec2 t = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  gl_Position = vec4(2.0 * t.x - 1.0, 1.0 - 2.0 * t.y, 0.0, 1.0);
}
#else
layout(binding = 0) uniform sampler2D src;
layout(location = 0) out vec4 color;

vec3 P(int x, int y) { return texelFetch(src, clamp(ivec2(x, y), ivec2(0), SIZE - 1), 0).rgb; }
#endif

#ifdef PSY
void main() {
  vec3 c = texelFetch(src, ivec2(gl_FragCoord.xy), 0).rgb;
  color = vec4(16.0 / 255.0 + dot(c, vec3(0.2126, 0.7152, 0.0722)) * 219.0 / 255.0, 0.0, 0.0, 1.0);
}
#endif

#ifdef PSUV
vec3 Row(int bx, int y) { return 0.25 * P(bx - 1, y) + 0.5 * P(bx, y) + 0.25 * P(bx + 1, y); }
void main() {
  ivec2 b = ivec2(gl_FragCoord.xy) * 2;
  vec3 c = (Row(b.x, b.y) + Row(b.x, b.y + 1)) * 0.5;
  float cb = 128.0 / 255.0 + dot(c, vec3(-0.114572, -0.385428, 0.5)) * 224.0 / 255.0;
  float cr = 128.0 / 255.0 + dot(c, vec3(0.5, -0.454153, -0.045847)) * 224.0 / 255.0;
  color = vec4(cb, cr, 0.0, 1.0);
}
#endif
