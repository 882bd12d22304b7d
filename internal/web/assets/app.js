// The panel script.
