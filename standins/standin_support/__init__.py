"""What the stand-ins need beyond the platform's names, for the sandbox: the appliance's root and
kind, a shell command's share of a signal, and the masking of secrets in their console and log."""
