// Takes no input, touches no state and always returns 0.
int placeholder_dlms() { return 0; }
