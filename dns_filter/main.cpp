// placeholder until the daemon's lifecycle lands
int main() { return 0; }
