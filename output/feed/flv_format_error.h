// FlvFormatError: the stream a feed encoder wrote is not FLV ("not an FLV stream"). Thrown by
// FlvSplitter::Push; the reader ends its loop on it.
#pragma once

#include <stdexcept>

namespace brenic::engine::output {

class FlvFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace brenic::engine::output
