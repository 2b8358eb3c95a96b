/* A statically linked program: ldd refuses it ("not a dynamic executable"). */
int main(void) { return 0; }
