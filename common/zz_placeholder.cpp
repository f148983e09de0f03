// Returns 0 and has no other effect.
int placeholder_common() { return 0; }
