// Compositor programs: one vertex program and nine fragment programs, each built as
// "#version 450 core" + "#define <ENTRY>" + this text. Every draw is one rectangle, placed by
// DrawCB and drawn as a four-vertex strip without vertex buffers. Outputs are premultiplied.
// Orientation: the context's clip control puts NDC y = +1 at row 0 (the top), texture v = 0 is
// upload row 0 (the top) and gl_FragCoord.y counts rows from the top.

layout(std140, binding = 0) uniform DrawCB {
  vec4 dst;  // destination rectangle in NDC: x0, y0, x1, y1 (y up)
  vec4 src;  // source rectangle: first corner (u, v), opposite corner (u, v) (v down)
  vec4 prm;  // per-program parameters
  vec4 r0;   // matrix row 0, or dip colour
  vec4 r1;   // matrix row 1, or brightness, contrast, saturation
  vec4 r2;   // matrix row 2, or key Cb, key Cr, similarity, smoothness
  vec4 off;  // YCbCr offsets, or spill in x
};

#ifdef VS
out vec2 uv;
void main() {
  vec2 t = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  gl_Position = vec4(mix(dst.x, dst.z, t.x), mix(dst.y, dst.w, t.y), 0.0, 1.0);
  uv = mix(src.xy, src.zw, t);
}
#else
in vec2 uv;
layout(location = 0) out vec4 color;
layout(binding = 0) uniform sampler2D t0;
layout(binding = 1) uniform sampler2D t1;

const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);

vec3 ToRgb(float y, float cb, float cr) {
  vec3 yuv = vec3(y, cb, cr) - off.xyz;
  return clamp(vec3(dot(r0.xyz, yuv), dot(r1.xyz, yuv), dot(r2.xyz, yuv)), 0.0, 1.0);
}

// Contrast, brightness and saturation of the adjust and key programs (r1 = b, c, s).
vec3 Grade(vec3 c) {
  float k = r1.y >= 0.0 ? 1.0 + 2.0 * r1.y : 1.0 + r1.y;
  c = (c - 0.5) * k + 0.5 + r1.x * 0.5;
  float l = dot(c, LUMA);
  return mix(vec3(l), c, 1.0 + r1.z);
}

bool Inside(vec2 p) { return p.x >= 0.0 && p.x <= 1.0 && p.y >= 0.0 && p.y <= 1.0; }

vec4 At(sampler2D t, vec2 p) { return Inside(p) ? textureLod(t, p, 0.0) : vec4(0.0, 0.0, 0.0, 1.0); }

vec2 Travel(float direction) {
  if (direction < 0.5) return vec2(-1.0, 0.0);
  if (direction < 1.5) return vec2(1.0, 0.0);
  if (direction < 2.5) return vec2(0.0, -1.0);
  return vec2(0.0, 1.0);
}

// The packed 4:2:2 texel of this pixel (one RGBA8 texel per two pixels, bytes 0-3 in .r-.a).
// A fetch outside the texture is undefined: an odd width's lone last pixel has no texel of its
// own and repeats its left neighbour, the second pixel of the last texel.
vec4 PackedTexel(out bool odd) {
  ivec2 p = ivec2(int(gl_FragCoord.x), int(gl_FragCoord.y));
  ivec2 last = textureSize(t0, 0) - 1;
  odd = (p.x & 1) == 1;
  int x = p.x / 2;
  if (x > last.x) {
    x = last.x;
    odd = true;
  }
  return texelFetch(t0, ivec2(x, min(p.y, last.y)), 0);
}

#ifdef PSNV12
void main() {
  vec2 c = texture(t1, uv).rg;
  color = vec4(ToRgb(texture(t0, uv).r, c.r, c.g), 1.0);
}
#endif

#ifdef PSYUY2
void main() {
  bool odd;
  vec4 t = PackedTexel(odd);
  color = vec4(ToRgb(odd ? t.b : t.r, t.g, t.a), 1.0);
}
#endif

#ifdef PSUYVY
void main() {
  bool odd;
  vec4 t = PackedTexel(odd);
  color = vec4(ToRgb(odd ? t.a : t.g, t.r, t.b), 1.0);
}
#endif

#ifdef PSTex
void main() { color = texture(t0, uv) * prm.x; }
#endif

#ifdef PSFill
void main() { color = prm; }
#endif

#ifdef PSMix
void main() { color = mix(texture(t0, uv), texture(t1, uv), prm.x); }
#endif

#ifdef PSAdj
void main() {
  vec2 dx = dFdx(uv);
  vec2 dy = dFdy(uv);
  vec4 c = texture(t0, uv);
  if (prm.y > 0.0) {
    vec3 blur = (texture(t0, uv + dx).rgb + texture(t0, uv - dx).rgb + texture(t0, uv + dy).rgb +
                 texture(t0, uv - dy).rgb) * 0.25;
    c.rgb += prm.y * 1.5 * (c.rgb - blur);
  }
  color = vec4(clamp(Grade(c.rgb), 0.0, 1.0), 1.0) * prm.x;
}
#endif

#ifdef PSKey
void main() {
  vec4 c = texture(t0, uv);
  vec2 cbcr = vec2(dot(c.rgb, vec3(-0.1146, -0.3854, 0.5)), dot(c.rgb, vec3(0.5, -0.4542, -0.0458))) + 0.5;
  float base = distance(cbcr, r2.xy) - r2.z;
  float alpha = pow(clamp(base / max(r2.w, 0.001), 0.0, 1.0), 1.5);
  float spill = pow(clamp(base / max(off.x, 0.001), 0.0, 1.0), 1.5);
  float l = dot(c.rgb, LUMA);
  c.rgb = mix(vec3(l), c.rgb, spill);
  c.rgb = Grade(c.rgb);
  alpha *= prm.x;
  color = vec4(clamp(c.rgb, 0.0, 1.0) * alpha, alpha);
}
#endif

#ifdef PSTrans
void main() {
  float p = prm.x;
  int kind = int(floor(prm.y + 0.5));
  float direction = prm.z;
  vec4 o;
  if (kind == 2) {  // dip
    vec4 dip = vec4(r0.rgb, 1.0);
    o = p < 0.5 ? mix(At(t0, uv), dip, 2.0 * p) : mix(dip, At(t1, uv), 2.0 * p - 1.0);
  } else if (kind == 3 || kind == 7) {  // wipe, sweep
    vec2 v = Travel(direction);
    float s = kind == 3 ? 0.015 : 0.10;
    float d;
    if (kind == 3) {
      d = dot(uv - 0.5, v) + 0.5;
    } else {
      vec2 g = normalize(v + vec2(-v.y, v.x));
      d = dot(uv - 0.5, g) * 0.7071 + 0.5;
    }
    float e = p * (1.0 + 2.0 * s) - s;
    float m = 1.0 - smoothstep(e - s, e + s, d);
    o = mix(At(t0, uv), At(t1, uv), m);
    if (kind == 7) {
      float band = 0.6 * pow(clamp(1.0 - abs(d - e) / s, 0.0, 1.0), 1.5) * clamp(min(p, 1.0 - p) * 8.0, 0.0, 1.0);
      o.rgb = mix(o.rgb, vec3(0.851, 0.706, 0.353) * 1.15, band);
    }
    o = clamp(o, 0.0, 1.0);
  } else if (kind == 4 || kind == 5) {  // slide, push
    vec2 v = Travel(direction);
    vec2 un = uv + v * (1.0 - p);
    if (Inside(un)) {
      o = textureLod(t1, un, 0.0);
    } else {
      o = kind == 5 ? At(t0, uv - v * p) : At(t0, uv);
    }
  } else if (kind == 6) {  // zoom
    bool zoom_in = direction < 4.5;
    float so = zoom_in ? mix(1.0, 1.35, p) : mix(1.0, 0.72, p);
    float sn = zoom_in ? mix(0.72, 1.0, p) : mix(1.35, 1.0, p);
    vec2 ua = 0.5 + (uv - 0.5) / so;
    vec2 ub = 0.5 + (uv - 0.5) / sn;
    vec4 a = At(t0, ua);
    vec4 b = At(t1, ub);
    float f = smoothstep(0.0, 1.0, p);
    if (zoom_in) {
      o = Inside(ub) ? mix(a, b, f) : a;
    } else {
      o = Inside(ua) ? mix(a, b, f) : b;
    }
  } else {  // fade
    o = mix(At(t0, uv), At(t1, uv), p);
  }
  color = o;
}
#endif
#endif
