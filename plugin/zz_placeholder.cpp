// Takes no arguments and always returns 0.
int placeholder_plugin() { return 0; }
