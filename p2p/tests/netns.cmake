# Endpoints in network namespaces behind NAT routers, with the relay program
# between them. Needs root, iproute2 and nftables; skips itself otherwise.
if(NOT QM_BUILD_TESTS)
  return()
endif()

# The namespaces, processes and two-NAT network, for every netns test.
add_library(qm_netns_sandbox STATIC tests/netns/sandbox.cpp tests/netns/network.cpp)
target_link_libraries(qm_netns_sandbox PUBLIC qm_build_flags GTest::gtest)

add_executable(p2p_netns_peer tests/netns/peer.cpp)
target_link_libraries(p2p_netns_peer PRIVATE qm_build_flags qm_p2p)

qm_add_test(p2p_netns_tests
  SOURCES tests/netns_test.cpp
  DEPS qm_netns_sandbox
  TIMEOUT 240)
target_compile_definitions(p2p_netns_tests PRIVATE
  QM_NETNS_PEER="$<TARGET_FILE:p2p_netns_peer>"
  QM_RELAY_BIN="$<TARGET_FILE:quillmere-relay>")
add_dependencies(p2p_netns_tests p2p_netns_peer quillmere-relay)
