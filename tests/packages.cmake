# What the user's command and the tests' command install (scripts/install-deps.sh and its callers).
add_test(NAME app.user_command_installs_only_the_programs_packages
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packages/user_packages_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(app.user_command_installs_only_the_programs_packages PROPERTIES LABELS app)
