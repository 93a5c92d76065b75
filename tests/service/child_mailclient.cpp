// Stands in for the mail client in the service tests: copied under a name
// such as "outlook.EXE", it only runs until it is killed (60 s at most).

#include <chrono>
#include <thread>

int main() {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
