#include "daemon/endpoints/ssh/ws_model.h"

namespace app::daemon::endpoints::ssh::ws::prompt_answer {

void QuillText(std::string& out, const AuthAnswer& answer) {
  out += "AuthAnswer(action=";
  out += answer.action;
  out += answer.value ? ", value=***)" : ", value=null)";
}

}  // namespace app::daemon::endpoints::ssh::ws::prompt_answer
