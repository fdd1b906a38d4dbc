#include "applib/observability/platform/frame_symbol.h"

namespace app::observability::platform {

FrameSymbol frameSymbol(const boost::stacktrace::frame& frame) {
  FrameSymbol symbol{frame.name(), frame.source_file(), 0};
  if (!symbol.sourceFile.empty()) symbol.sourceLine = frame.source_line();
  return symbol;
}

}  // namespace app::observability::platform
