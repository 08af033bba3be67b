#pragma once

// Every test of this executable fails when the Vulkan debug callback reports a
// message while it runs (a validation error or warning under the validation
// layer). A test that provokes such messages on purpose says so first.

namespace vulkan_test {

// Debug messages reported during the calling test do not fail it.
void expectDebugMessagesInThisTest();

}  // namespace vulkan_test
