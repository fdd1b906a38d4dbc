#pragma once

namespace ombrix::entry {

// With `json_output`: the line ~SELF-CHECK:{"ombrix_version":...,"pid":...,"architecture":...} on
// standard output. Without: the same three values as INFO events of target "ombrix".
void PrintSelfCheck(bool json_output);

}  // namespace ombrix::entry
