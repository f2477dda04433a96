// Start-up wiring; built with the application shell.
