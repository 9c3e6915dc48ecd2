# Web services: the device web socket's frame parser and its payload readers (device lists, proxy
# routes, file-transfer answers, the log redaction), and the client configuration reader with the
# check of which addresses may receive credentials.
ivra_add_fuzzer(NAME fuzz_web_frames SOURCES fuzz_web_frames.cpp LIBS ivra_web)
ivra_add_fuzzer(NAME fuzz_web_config SOURCES fuzz_web_config.cpp LIBS ivra_web)
# The account service's sign-in and token-check replies: any status, content type and body.
ivra_add_fuzzer(NAME fuzz_web_sign_in_replies SOURCES fuzz_web_sign_in_replies.cpp LIBS ivra_web)
