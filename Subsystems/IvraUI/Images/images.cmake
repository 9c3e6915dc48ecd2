# The interface's pictures: each PNG under qrc:/Images/ is one SVG of svg/ in the colours given, rendered
# at WIDTH pixels (see Icons/icons.cmake).
#   ivra_ui_image(OUTPUT_NAME SVG WIDTH C1 [C2])

# The program's logo on the sign-in page.
ivra_ui_image(ivra-logo.png ivra-logo.svg 222 "#ffffff")

# The device types of the add-device page: not chosen yet, chosen, and one of the others chosen.
foreach(_pair windows:device-desktop mac:device-laptop ios:device-tablet android:device-phone
              chromebook:device-chromebook)
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _type)
  list(GET _pair 1 _svg)
  ivra_ui_image(DeviceSetup/${_type}-default-light.png ${_svg}.svg 300 "#404d61" "#ffffff")
  ivra_ui_image(DeviceSetup/${_type}-checked-light.png ${_svg}.svg 300 "#2f9bff" "#e4f1ff")
  ivra_ui_image(DeviceSetup/${_type}-unchecked-light.png ${_svg}.svg 300 "#b3b6b9" "#f4f5f7")
endforeach()

# The companion app: its QR code and the store badges (one per badge language; others fall back to "en").
ivra_ui_image(DeviceSetup/ivra-qr-code.png ivra-qr-code.svg 360 "#000000")
ivra_ui_image(DeviceSetup/app-store-en.png app-store.svg 360 "#000000")
ivra_ui_image(DeviceSetup/google-play-en.png google-play.svg 360 "#000000")
