// A small library for the module tests: one exported function and a counter
// that lives as long as the library stays loaded.

extern "C" {

static int g_calls = 0;

__attribute__((visibility("default"))) int VeloFixtureAdd(int a, int b) {
  ++g_calls;
  return a + b;
}

__attribute__((visibility("default"))) int VeloFixtureCalls() { return g_calls; }

}
