# The remote-desktop road glass to glass: bench/compare_rds_glass_to_glass.sh runs ivra-rds-demo (host and
# viewer on two Xvfb displays) and, in the same run, ffmpeg's x11grab + libx264 into ffplay as the anchor,
# on the same frame-counter animation (ivra-rds-xprobe). The programs are built with the tests.
