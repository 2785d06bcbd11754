// Broken on purpose: a call from the platform layer into the core, declared by hand so that
// it compiles. Linked with the platform layer's library and what that links, it must not link.
void tav_tavo_pwr_down_deinit();

int main() {
  tav_tavo_pwr_down_deinit();
  return 0;
}
