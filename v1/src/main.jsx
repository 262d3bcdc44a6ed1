import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import AppView from './AppView.jsx';
import { ThemeProvider } from './theme/ThemeProvider.jsx';
import { start_early_load } from './library/early_load.js';
import './index.css';

start_early_load();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <ThemeProvider>
      <AppView />
    </ThemeProvider>
  </StrictMode>,
);
