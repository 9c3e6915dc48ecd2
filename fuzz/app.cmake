# The program's own readers of outside text: the message a later start hands the running instance, and the
# browser's sign-in answer (the ivra: address) with the checks it passes before the session manager reads it.
ivra_add_fuzzer(NAME fuzz_app_instance_message SOURCES fuzz_app_instance_message.cpp LIBS ivra_app_instance)
ivra_add_fuzzer(NAME fuzz_app_sign_in_answer SOURCES fuzz_app_sign_in_answer.cpp LIBS ivra_app_account)
