"""The platform's common library."""
