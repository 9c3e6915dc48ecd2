# Remote desktop: the session manager, its listener and outgoing connections, the allow list, the
# account user and the PKI delegate (sources in rdp/, compiled into ivra_sessions by the folder's glob).
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions PUBLIC ivra_web ivra_machine_identity)
endif()
