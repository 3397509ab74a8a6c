#include "common/log.hpp"

int main() {
  common::Log("kovra-bot: start-up is not wired yet");
  return 1;
}
