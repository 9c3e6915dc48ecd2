# The interface's icons: each PNG under qrc:/Icons/ is one SVG of svg/ drawn in the colours given,
# rendered at WIDTH pixels (QML shows them smaller, scaled down on load, so they stay sharp at every
# display scale). Colours fill @IVRA_C1@ and @IVRA_C2@ in the SVG.
#   ivra_ui_icon(OUTPUT_NAME SVG WIDTH C1 [C2])

# Navigation buttons: "checked" while hovered or checked, else "default", per theme.
foreach(_base connect file-transfer cwc settings help email profile quit)
  ivra_ui_icon(${_base}-checked-light.png ${_base}.svg 80 "#1a6fcf")
  ivra_ui_icon(${_base}-checked-dark.png ${_base}.svg 80 "#53acff")
  ivra_ui_icon(${_base}-default-light.png ${_base}.svg 80 "#6f767e")
  ivra_ui_icon(${_base}-default-dark.png ${_base}.svg 80 "#b3b6b9")
endforeach()

# Check boxes.
ivra_ui_icon(checkbox-checked-light.png checkbox-checked.svg 48 "#2a7fe0" "#ffffff")
ivra_ui_icon(checkbox-checked-dark.png checkbox-checked.svg 48 "#2a7fe0" "#ffffff")
ivra_ui_icon(checkbox-unchecked-light.png checkbox-unchecked.svg 48 "#5f666d" "#ffffff")
ivra_ui_icon(checkbox-unchecked-dark.png checkbox-unchecked.svg 48 "#9aa0a6" "#1a1e1e")
ivra_ui_icon(checkbox-disabled-light.png checkbox-checked.svg 48 "#c9ccd1" "#ffffff")
ivra_ui_icon(checkbox-disabled-dark.png checkbox-checked.svg 48 "#4c5051" "#9a9ea3")

# Image buttons and small marks.
ivra_ui_icon(eye-default-light.png eye.svg 80 "#6f767e")
ivra_ui_icon(eye-default-dark.png eye.svg 80 "#b3b6b9")
ivra_ui_icon(eye-pressed-light.png eye.svg 80 "#1a6fcf")
ivra_ui_icon(eye-pressed-dark.png eye.svg 80 "#53acff")
ivra_ui_icon(copy-light.png copy.svg 64 "#404d61")
ivra_ui_icon(copy-dark.png copy.svg 64 "#fcfcfc")
ivra_ui_icon(green-check-light.png green-check.svg 64 "#27ae60")
ivra_ui_icon(green-check-dark.png green-check.svg 64 "#2ecc71")
ivra_ui_icon(close-x-light.png close-x.svg 64 "#404d61")
ivra_ui_icon(close-x-dark.png close-x.svg 64 "#fcfcfc")
ivra_ui_icon(double-star-light.png double-star.svg 64 "#b86e00")
ivra_ui_icon(double-star-dark.png double-star.svg 64 "#f5b84f")
ivra_ui_icon(chevron-down.png chevron-down.svg 40 "#6f767e")
ivra_ui_icon(chevron.png chevron.svg 80 "#404d61")
ivra_ui_icon(network-disconnected-large.png network-disconnected.svg 100 "#eb5757")
ivra_ui_icon(network-disconnected-small.png network-disconnected.svg 64 "#eb5757")

# The kinds of peer of a connection.
ivra_ui_icon(os-apple.png os-tablet.svg 168 "#1a73d9" "#e4f1ff")
ivra_ui_icon(os-android.png os-phone.svg 168 "#27ae60" "#e3f6ea")
ivra_ui_icon(os-chromebook.png os-chromebook.svg 168 "#f2a93b" "#fdf1de")
ivra_ui_icon(os-pc.png os-desktop.svg 168 "#5b6bd6" "#e8eafb")
ivra_ui_icon(os-mac.png os-laptop.svg 168 "#6f767e" "#eceef1")

# The program's own picture: the window icon, and the tray icon in the sizes trays ask for.
ivra_ui_icon(d-icon.png logo.svg 256 "#ffffff")
ivra_ui_ico(ivra_icon.ico logo.svg 16 24 32 48 64 256)

# The devices page: the "New Device" button's plus and the device card's safe mark.
ivra_ui_icon(add-white.png add.svg 40 "#fcfcfc")
ivra_ui_icon(add-light.png add.svg 40 "#6f767e")
ivra_ui_icon(add-dark.png add.svg 40 "#b3b6b9")
ivra_ui_icon(deviceSafe-light.png device-safe.svg 48 "#6f767e" "#16bf66")
ivra_ui_icon(deviceSafe-dark.png device-safe.svg 48 "#b3b6b9" "#16bf66")

# The connections page: the gear that opens a connection's settings.
ivra_ui_icon(multiple-Connections-Setting-Icon-light.png settings.svg 84 "#6f767e")
ivra_ui_icon(multiple-Connections-Setting-Icon-dark.png settings.svg 84 "#b3b6b9")

# Access-code rules and the file-transfer radio buttons (the same in both themes).
ivra_ui_icon(rule-checked.png rule-checked.svg 48 "#11884a" "#ffffff")
ivra_ui_icon(rule-unchecked.png rule-unchecked.svg 48 "#b3b6b9" "#ff0909")
ivra_ui_icon(radio-button-checked.png radio-button-checked.svg 48 "#2a7fe0")
ivra_ui_icon(radio-button-unchecked.png radio-button-unchecked.svg 48 "#767c83")

# The remote devices page: the Device ID's info mark and the "New" badge's star.
ivra_ui_icon(info-light.png info.svg 48 "#404d61")
ivra_ui_icon(info-dark.png info.svg 48 "#fcfcfc")
ivra_ui_icon(star-light.png star.svg 48 "#ffffff")
ivra_ui_icon(star-dark.png star.svg 48 "#ffffff")
