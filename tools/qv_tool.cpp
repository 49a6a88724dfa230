// placeholder: the tool's subcommands arrive with the URL and key modules
int main() { return 2; }
