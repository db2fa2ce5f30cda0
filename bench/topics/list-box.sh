# The track list with hostile rows on the UI thread (bench/list_box_driver.cpp,
# offscreen unless QT_QPA_PLATFORM says otherwise): one 200 MB row and twenty
# 100 KB rows. Per list, the median over ROUNDS (default 5) of the ms to fill
# it, show it, click, type, press Enter and quote a row; and the peak memory.
layers_build; driver list_box_driver
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$work/list_box_driver" "${rounds:-5}"
