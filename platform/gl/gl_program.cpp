/*
 * Builds GL programs from one source text that holds both stages, and wraps programs and samplers
 * as names shared across the group. Each stage compiles the same text behind a version line and a
 * define naming its entry, so the text picks its stage by that macro. Build links the two shaders,
 * then detaches and deletes them, leaving only the program. Reset returns names through
 * DeleteShared.
 */
#include "platform/gl/gl_program.h"

#include <utility>

#include "platform/gl/gpu_error.h"

namespace brenic::platform::gl {

namespace {

std::string InfoLog(GLuint object, bool program) {
  GLint length = 0;
  program ? glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length) : glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  // The reported length includes the terminating NUL; a zero or negative length gives an empty
  // log.
  std::string log(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    program ? glGetProgramInfoLog(object, length, nullptr, log.data())
            : glGetShaderInfoLog(object, length, nullptr, log.data());
  }
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log;
}

GLuint CompileStage(GLenum stage, std::string_view source_name, std::string_view text, std::string_view prefix,
                    std::string_view entry) {
  // With entry "VS" and prefix "#define X 1\n", the source is "#version 450 core\n#define
  // VS\n#define X 1\n" followed by text; the prefix gets no separator of its own.
  std::string source = "#version 450 core\n#define ";
  source.append(entry).append("\n").append(prefix).append(text);
  GLuint shader = glCreateShader(stage);
  const char* ptr = source.c_str();
  glShaderSource(shader, 1, &ptr, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    std::string log = InfoLog(shader, false);
    // The shader is deleted before throwing, so a failed compile leaves no name behind.
    glDeleteShader(shader);
    throw GpuError(std::string(source_name) + "(" + std::string(entry) + "): compile failed: " + log);
  }
  return shader;
}

}  // namespace

GlProgram GlProgram::Build(std::string_view source_name, std::string_view text, std::string_view prefix,
                           std::string_view vertex_entry, std::string_view fragment_entry) {
  GlProgram program;
  program.owner_ = GlOwner::OfCurrent("glCreateProgram");
  GLuint vs = CompileStage(GL_VERTEX_SHADER, source_name, text, prefix, vertex_entry);
  GLuint fs = 0;
  try {
    fs = CompileStage(GL_FRAGMENT_SHADER, source_name, text, prefix, fragment_entry);
  } catch (...) {
    // The vertex shader already exists here and must be freed if the fragment stage fails.
    glDeleteShader(vs);
    throw;
  }
  program.name_ = glCreateProgram();
  CountGlObjectCreated();
  glAttachShader(program.name_, vs);
  glAttachShader(program.name_, fs);
  glLinkProgram(program.name_);
  // Once linked, the program keeps its executable, so the shader objects can be detached and
  // deleted.
  glDetachShader(program.name_, vs);
  glDetachShader(program.name_, fs);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program.name_, GL_LINK_STATUS, &ok);
  // On a link failure the name is already held by program, whose destructor releases it as the
  // exception leaves.
  if (!ok) {
    throw GpuError(std::string(source_name) + "(" + std::string(fragment_entry) +
                   "): link failed: " + InfoLog(program.name_, true));
  }
  return program;
}

GlProgram& GlProgram::operator=(GlProgram&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::move(other.owner_);
    name_ = std::exchange(other.name_, 0);
  }
  return *this;
}

void GlProgram::Reset() {
  if (name_) DeleteShared(owner_, GlKind::Program, name_);
  name_ = 0;
}

GlSampler GlSampler::LinearClamp() {
  GlSampler sampler;
  sampler.owner_ = GlOwner::OfCurrent("glCreateSamplers");
  glCreateSamplers(1, &sampler.name_);
  CountGlObjectCreated();
  glSamplerParameteri(sampler.name_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glSamplerParameteri(sampler.name_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(sampler.name_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(sampler.name_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // One check covers creation and all four parameters; on a throw, the sampler's destructor frees
  // the name.
  GlCheck("glCreateSamplers");
  return sampler;
}

GlSampler& GlSampler::operator=(GlSampler&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::move(other.owner_);
    name_ = std::exchange(other.name_, 0);
  }
  return *this;
}

void GlSampler::Reset() {
  if (name_) DeleteShared(owner_, GlKind::Sampler, name_);
  name_ = 0;
}

}  // namespace brenic::platform::gl
