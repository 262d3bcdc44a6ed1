import './early_start.js';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import AppView from './AppView.jsx';
import { ThemeProvider } from './theme/ThemeProvider.jsx';
import { suppress_engine_menu } from './lib/engine_menu.js';
import './index.css';

suppress_engine_menu();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <ThemeProvider>
      <AppView />
    </ThemeProvider>
  </StrictMode>,
);
