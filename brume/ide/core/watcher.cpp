// The directory watcher.
