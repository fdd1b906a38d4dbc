#pragma once
// The point every blocking task of the path methods passes on its pool thread before its work. The
// agent's own does nothing. A test build of the agent links one that throws, to show how a failed
// blocking task reaches the client; it is a separate unit so that such a build replaces it at link time.

namespace ombrix::service::tree {

void BeforeBlockingTask();

}  // namespace ombrix::service::tree
