// An empty program, linked like tavod, whose dynamic symbols are the toolchain's own.
int main() { return 0; }
